// What the tests' files include besides the program's own headers, parsed once.
#pragma once

#include "program.hpp"

#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
