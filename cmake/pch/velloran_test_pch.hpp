// The test targets' precompiled header: the server's shared headers plus
// GoogleTest and GoogleMock.
#pragma once

#include "velloran_pch.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
