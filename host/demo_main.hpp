// kvat-demo's program body, apart from main so that tests can call it with an argument count.
#pragma once

// Without arguments: the banner, then the benchmark on every listed port; returns run's 0. With
// any argument: what the program does on standard error and 2, before any port is listed.
int demo_main(int argc);
