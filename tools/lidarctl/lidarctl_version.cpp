// Build identification of the tool; the version and tag come from the build settings,
// the time from the compilation of this file.
#include "lidarctl.h"

#ifndef LIDARCTL_VERSION
#define LIDARCTL_VERSION "unknown"
#endif
#ifndef LIDARCTL_BUILD_TAG
#define LIDARCTL_BUILD_TAG "unknown"
#endif

const char* quorvane_version = LIDARCTL_VERSION;
const char* quorvane_build_tag = LIDARCTL_BUILD_TAG;
const char* quorvane_build_time = __TIME__ " " __DATE__;
