// Everything an end-to-end test needs: the fixture service, child processes,
// the shell, screenshots and the gtest base class.
#pragma once

#include "brimo/e2e/fixture.h"
#include "brimo/e2e/process.h"
#include "brimo/e2e/shell.h"
#include "brimo/e2e/test.h"
