/*
 * Forwards the close request to the user-interface backend, which finds the open box.
 */
#include "app/msgbox_closer.h"

#include "app/ui/backend.h"

bool CMsgBoxCloser::CloseFor(ui::Dialog* window) { return ui::CloseMessageBoxFor(window); }
