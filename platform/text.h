#pragma once

// 8-bit text from files and streams, and file-dialog filters.

#include <QByteArray>
#include <QString>

namespace platform {

// Text bytes as the user should read them: UTF-8 when they are valid UTF-8;
// otherwise in the charset DetectCharset names. Control characters come out
// as EscapeControls writes them, but for NUL, the padding of an ICY metadata
// block, which its reader drops, and the C1 controls, which a byte the
// charset leaves undefined decodes to: U+FFFD.
QString DecodeText(const QByteArray &bytes);

// `text` with its C0 controls and DEL written out, so that no message moves
// a terminal's cursor or colours it, nor breaks a label's line: "\n", "\r"
// and "\t" for those three, "\x1b" and the like (two lower-case hex digits)
// for the others. Everything else, backslashes included, as it is.
QString EscapeControls(const QString &text);

// The charset 8-bit text that is not valid UTF-8 was most likely written in,
// as a name QStringDecoder knows. libuchardet decides when the text has
// enough bytes above ASCII to tell (kTellingBytes): one of the ISO-8859,
// Windows-125x, KOI8 or East Asian charsets; ISO-8859-1 becomes its superset
// Windows-1252, whose quotes and dashes stations put in 0x80..0x9F. With fewer
// such bytes, or another answer, only the common choice is made: Cyrillic
// words (runs of letters at 0xC0 and above) are Windows-1251 or KOI8-R, as
// libuchardet says or by which half holds the lower-case letters, and
// anything else is Windows-1252.
QByteArray DetectCharset(const QByteArray &bytes);
inline constexpr int kTellingBytes = 8;

// `bytes` decoded in `charset` (Windows-1252 when Qt does not know it), with
// the control characters replaced as DecodeText does.
QString DecodeAs(const QByteArray &charset, const QByteArray &bytes);

// A filter of the form "Name|*.a;*.b|Other|*.c" as a Qt file-dialog filter
// list ("Name (*.a *.b);;Other (*.c)"). "*.*" means every file, as it does
// where these filters come from, and becomes "*"; a name that already ends
// in its patterns in parentheses ("All files (*.*)") shows them once.
QString QtFileFilter(const QString &filter);

} // namespace platform
