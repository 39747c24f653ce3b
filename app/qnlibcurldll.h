// The program's imports from the download library libqnlibcurl: curl_qnGetHttpFile, and
// curl_qnStopHttpFileRequest to stop one of them, bound by the dynamic loader when the program
// starts. The library's public header is the contract for the request record and the callback
// types, so the program declares nothing of its own here.
#pragma once

#include <qnlibcurl.h>
