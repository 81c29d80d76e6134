// The product's component list as the flows use it: one downloadable package per component.
#pragma once

#include "common/data/client_update_info.h"
#include "installer/wrapper/install_notify.h"
