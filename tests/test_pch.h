// Included first in every test file (as text, see KELVO_TEST_PCH): what nearly every
// test file needs, gtest. A file that uses gmock's matchers or mocks includes
// <gmock/gmock.h> itself; the test programs link gmock.
#pragma once
#include <gtest/gtest.h>
