// The library is built with hidden visibility; only names marked here are exported.
#pragma once

#define TUSKEL_EXPORT __attribute__((visibility("default")))
