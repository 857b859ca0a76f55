// The test framework's headers, precompiled for the test targets.
#pragma once
#include <gmock/gmock.h>
#include <gtest/gtest.h>
