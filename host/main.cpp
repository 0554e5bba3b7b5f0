#include "demo_main.hpp"

int main(int argc, char **) {
    return demo_main(argc);
}
