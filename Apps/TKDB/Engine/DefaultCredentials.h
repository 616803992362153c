// Credentials some servers ship with out of the box, which a connection
// without its own falls back to. They are settings, kept in one place and
// handed out as fresh copies: the caller passes its copy on and wipes it.
// Their values never reach a log, a history entry, an error text or a reply.
#pragma once

#include "ZClasses/Core/ZString.h"

// The password of TDengine's built-in "root" account.
zulvar::ZString TdengineDefaultPassword();
