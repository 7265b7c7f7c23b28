// The fuzz targets' line is the tests' virtual one.
#pragma once

#include "tests/fixtures/virtual/virtual_line.h"
