#pragma once
// The two constant arrays of the built-in string table (UTF-8).
#include <cstddef>

struct TTranslationItem {
    const char *Key; // upper-case identifier, e.g. "MSG_PORT_NOT_OPEN"
    const char *Zh;  // Chinese text
    const char *En;  // English text
};

// Main window and command dialog.
extern const TTranslationItem TranslationsMain[98];
// Curve window, receive search and export, select-all notice, about box.
extern const TTranslationItem TranslationsCurve[82];
// Texts added since: status and hints of features the two tables above
// predate. Searched after them.
extern const TTranslationItem TranslationsExtra[81];
// Modbus RTU decoding.
extern const TTranslationItem TranslationsModbus[43];
// Lua scripts: the Script tab. Searched after the Modbus rows.
extern const TTranslationItem TranslationsScript[18];
// Auto-responses and the batch that waits for replies. Searched after Modbus.
extern const TTranslationItem TranslationsResponses[53];
// Binary curve frames and the curve capture without a window.
extern const TTranslationItem TranslationsBinary[22];
// The curve window's time axis, XY view and spectrum.
extern const TTranslationItem TranslationsViews[21];
// Framing, decoding and the hex dump of the receive view. Searched last.
extern const TTranslationItem TranslationsFraming[24];
// The link monitor: its tab, connection and status. Searched after the framing rows.
extern const TTranslationItem TranslationsMonitor[17];
// The main window's tabs: opening, titling and closing them.
extern const TTranslationItem TranslationsTabs[10];
