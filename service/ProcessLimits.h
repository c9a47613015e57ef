// Limits of the process that the banner responder needs raised.
#pragma once

/// Lets the process open as many descriptors as the system allows it, so
/// that a thousand connections do not exhaust a low default. Does nothing
/// where the platform has no such limit.
void RaiseDescriptorLimit();
