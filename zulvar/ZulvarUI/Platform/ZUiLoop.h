// The UI thread's side of the window system: its pending events, and opening
// a link with the user's default handler.
#pragma once

namespace zulvar {

// Handles every pending window-system event; when waitMs > 0 and none is
// pending, waits up to waitMs for one first. True when the window system
// asked the program to quit (never on this platform).
bool PumpThreadMessages(int waitMs);

// Hands an http or https URL to the user's default handler (xdg-open,
// started without a shell). False for any other text or when it cannot start.
bool OpenUrlWithDefaultHandler(const char* url);

}  // namespace zulvar
