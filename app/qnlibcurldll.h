// The program's one import from the download library: curl_qnGetHttpFile of libqnlibcurl,
// bound by the dynamic loader when the program starts. The library's public header is the
// contract for the request record and the callback types, so the program declares nothing
// of its own here.
#pragma once

#include <qnlibcurl.h>
