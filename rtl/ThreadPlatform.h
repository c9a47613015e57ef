// Platform defaults for the threads the runtime thread class starts.
#pragma once

/// Sets the platform's defaults for threads the process starts from now on.
/// Called once, before the first runtime thread starts.
void PrepareThreadDefaults();
