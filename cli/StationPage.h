// The station's page, built into korvex-write: the document and its script (served as /page.js,
// so that the page's policy can forbid every inline script). No file to install, nothing from
// elsewhere.
#pragma once

extern const char* const StationPageHtml;
extern const char* const StationPageScript;
