#pragma once
// Settings of the window system's plugin, made before the QApplication exists.
// Thread contract: call on the main thread, before any other thread runs.

namespace ritmora {

// On X11 the window's repaints go to the server through the socket, not shared memory: with
// shared memory, a region painted again before the server has shown the last one (the meter,
// the beat wheel and the scrolling plot, every pass) costs a round trip to the server per frame
// and a wake-up of the event reader thread. The repainted rects are a few thousand pixels.
// A value the user has set is kept.
void prepare_gui_environment();

}  // namespace ritmora
