// The station's page, built into korvex-write: the document, its style and its script (served as
// /page.css and /page.js, so that the page's policy can forbid everything inline). No file to
// install, nothing from elsewhere.
#pragma once

extern const char* const StationPageHtml;
extern const char* const StationPageStyle;
extern const char* const StationPageScript;
