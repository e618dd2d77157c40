#pragma once

// The interface language: the captions of the main, settings, recording,
// station search and titles windows that have a Russian form. User-interface
// thread only; the main window (program::TheMainWindow()), Form2, Form3 and
// the station search and titles windows must exist.

#include <QString>

namespace settings {

enum class Language { English, Russian };

// Sets every caption of the table to its form in `language`, in the table's
// order, then the first four tree nodes of the settings window to the
// captions of its first four pages.
void ApplyLanguage(Language language);

// The text stored under "lang"/"langnow" for a language, and back.
const char *LanguageCode(Language language);
Language LanguageFromCode(const QString &code);

} // namespace settings
