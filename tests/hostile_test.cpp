// SPDX-License-Identifier: ISC
#include <gtest/gtest.h>
#include "run_tool.h"
