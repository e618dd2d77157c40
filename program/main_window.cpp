/*
 * Holds the one main-window pointer that TheMainWindow returns and SetTheMainWindow replaces.
 */
#include "program/main_window.h"

namespace program {

namespace {

MainWindow *mainWindow = nullptr;

} // namespace

MainWindow *TheMainWindow() {
    return mainWindow;
}

void SetTheMainWindow(MainWindow *window) {
    mainWindow = window;
}

} // namespace program
