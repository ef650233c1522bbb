// How long a test waits for a condition before it counts as failed. Every such wait polls and
// ends as soon as its condition holds, so the bound costs time only when something is wrong; it
// is long enough for a loaded two-core machine running the Windows build under Wine.
#pragma once

constexpr int kTestWaitSeconds = 30;
