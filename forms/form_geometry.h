// Size, place and font of the programs' fixed-size windows.
#pragma once

#include <QSize>

class QWidget;

// Keeps the window at a fixed outer size, frame included: the client area is fixed to outer
// less the frame that the window manager draws, as soon as that frame is known (without a
// frame, e.g. offscreen, the client area is outer). The window is kept centred on its screen
// until the operator moves it.
void FixOuterSize(QWidget* window, QSize outer);

// A fixed client area, centred on the screen when first shown.
void FixClientSize(QWidget* window, QSize client);

// The windows' font: the desktop's sans serif at 12 pixels, the size the control positions
// were laid out for.
void ApplyFormFont(QWidget* window);
