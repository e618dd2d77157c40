#pragma once

// The program's windows, Form1 to Form15. User-interface thread only.

// Creates the windows in their fixed order, the main window first, which
// becomes program::TheMainWindow(). An exception that leaves a creation
// handler is shown by the error display and creation goes on.
void CreateWindowSet();

// Destroys the windows, the last created first, and clears the references.
void DestroyWindowSet();
