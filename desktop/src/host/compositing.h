// How the program's web views put their pages on screen. The web engine composites a page through
// GL. Where GL itself draws in software (Mesa's llvmpipe in a virtual machine, on a remote desktop
// or a machine without a GPU), compositing the whole page on the processor for every frame that
// changes anything costs many times what painting only the changed part does, which is what the
// engine does with its acceleration off: a caret or a hovered row then takes a frame of a few
// milliseconds instead of one of a hundred, and the web process holds far less memory.
#pragma once

#include <string>
#include <string_view>

#include <webkit2/webkit2.h>

namespace host {

// The GL renderer's name (GL_RENDERER), read once from a throwaway GTK context (about 15 ms on the
// first call); empty when the display offers no GL. Main thread, after gtk_init.
const std::string& gl_renderer();

// Whether a renderer of that name draws in software.
bool draws_in_software(std::string_view renderer);

// Gives a view's settings the compositing this display is best served by: accelerated unless GL
// draws in software. Main thread, before the view loads its page.
void choose_compositing(WebKitSettings* settings);

}  // namespace host
