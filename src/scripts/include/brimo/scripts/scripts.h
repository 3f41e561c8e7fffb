// The page-start script of the shell's windows and the offline page.
//
// Every function here is a pure text operation that cannot fail: input that
// is not valid UTF-8 is read with each ill-formed sequence replaced by U+FFFD,
// and every result is valid UTF-8.
#pragma once

#include <string>
#include <string_view>

namespace brimo::scripts {

// `utf8` as a double-quoted script string literal that a page's script
// engine reads back as exactly that text: a double quote and a backslash get
// a backslash before them; tab, line feed, carriage return and NUL are
// written \t \n \r \0; a code point that is not printable (controls, format
// characters, line and paragraph separators, space separators other than
// U+0020, surrogates, private use, unassigned) or that extends a grapheme
// (combining marks and the like) is written \u{hex} in lower case
// (U+200C -> \u{200c}); everything else, the apostrophe and non-ASCII
// letters included, stands as itself.
std::string quote_js_string(std::string_view utf8);

// The page-start script of the main window:
//   window.__BR_PANEL_URL=<quoted panel_start>;\n
//   window.__BR_BOOT_LANG=<quoted boot_lang>;\n
//   <bridge script>
std::string main_window_script(std::string_view panel_start, std::string_view boot_lang);

// The page-start script of every further window:
//   window.__BR_PANEL_URL=<quoted panel_url>;\n
//   <bridge script>
// The caller passes the built-in panel address as the URL parser serializes it.
std::string further_window_script(std::string_view panel_url);

// The bridge script (speech bridge and scope guard), as compiled in.
std::string_view bridge_script();

// The bilingual offline page, a complete HTML document: `title` (HTML-escaped)
// as the document title and the heading, the error line
// "کدِ خطا · error <web_error_status>" (HTML-escaped), and a script that
// replaces the document with `retry_address` on the Retry button and every
// 10 seconds.
std::string offline_page(std::string_view title, int web_error_status, std::string_view retry_address);

}  // namespace brimo::scripts
