// The whole public interface of weft, our web-view framework over GTK 3 and
// WebKitGTK 4.1.
#pragma once

#include "brimo/webview/app.h"
#include "brimo/webview/args.h"
#include "brimo/webview/invoke.h"
#include "brimo/webview/result.h"
#include "brimo/webview/runtime.h"
#include "brimo/webview/window.h"
