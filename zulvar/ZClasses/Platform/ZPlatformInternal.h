// Shared between the files of the Linux layer only; nothing above the layer
// includes this.
#pragma once

namespace zulvar {
namespace platform {

// The signal layer is installed once the first handler was stored; from then
// on every thread we start gets its own alternate signal stack so that a stack
// overflow still reaches the handler.
bool SignalLayerInstalled();
// Sets up an alternate signal stack for the calling thread; returns the
// mapping to pass to RemoveThreadAltStack when the thread ends (null when none
// was made).
void* InstallThreadAltStack();
void RemoveThreadAltStack(void* stack);

}  // namespace platform
}  // namespace zulvar
