// How both windowed programs run their main window.
#pragma once

class QDialog;

// Shows the main window and turns the application's event loop until the window ends (its
// close box, its exit button): then the loop ends, once, and the window's result is returned.
// Hiding the window, to the notification area, ends nothing: the program and its threads go
// on while only the icon shows, and message boxes closed meanwhile do not end it either.
int RunMainWindow(QDialog& window);
