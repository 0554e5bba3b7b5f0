// The project image that the benchmark downloads to the writer: opaque bytes, sent as they are.
#pragma once

#include <cstdint>

extern const uint8_t project_image[];
extern const uint32_t project_image_size;
