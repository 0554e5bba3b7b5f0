// Printers of what the writer reports, the hex dump and the progress meter.
#pragma once

#include <cstdint>

#include "at_protocol.h"

void print_writer_info(const at_writer_info *info);
void print_writer_config(const at_writer_config *config);
bool print_project_info(const at_project_info *info);
void print_hex(const void *data, int32_t count, const char *title);
// Process-wide meter state, never reset; has the form of at_progress_fn.
void print_progress(const at_progress *progress);
