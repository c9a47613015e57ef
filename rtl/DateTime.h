// Date-time values as the runtime keeps them: days since 1899-12-30 as a
// floating-point number, the fraction being the time of day.
#pragma once

using TDateTime = double;

/// The current local date and time, to the millisecond. Thread safe.
TDateTime Now();

/// The date-time value of a calendar date and time of day (no range checks).
TDateTime EncodeDateTime(int year, int month, int day, int hour, int minute, int second,
                         int millisecond);
