/* qnlibcurl: segmented HTTP download on libcurl.
 *
 * The exports. curl_qnGetHttpFile: probe the size of a remote file with HEAD, cut it into
 * segmentCount byte ranges, fetch them at once over ranged GETs into part files named
 * destPath followed by the segment index ("file.zip0", "file.zip1", ...), and report
 * progress, messages and errors through the callbacks of the request. The call is
 * synchronous and runs every callback on the caller's thread. The caller joins the part
 * files afterwards. curl_qnStopHttpFile: stop every running call from anywhere;
 * curl_qnStopHttpFileRequest: stop the one call of a request. curl_qnSetSharedSpeedLimit: one
 * speed limit for every download of the process together.
 *
 * Several calls may run at once, each on a thread of its own (or one inside another's callback):
 * each call owns its state, and its callbacks run on its own caller's thread. Two calls for the
 * same destPath at once are not: the second is refused (QN_ERR_LOCKED, below).
 *
 * The calls of a process share their connections: the library runs every call's download on one
 * thread of its own, which it starts at the first call and stops and joins at exit (or when the
 * library is unloaded); it blocks every signal and never runs a callback. Connections kept alive
 * serve the next request to the same host, whichever call makes it, and stay open for 2 s after
 * the last call ended. At most 16 connections go to one host (scheme, name, port) at a time
 * across every running call, or as many as the largest segmentCount of those calls when that is
 * more; a call alone still gets one connection per segment. The download goes on while its
 * caller is inside a callback: the reports wait for the caller, a segment's progress reports
 * that it has not taken yet replaced by that segment's latest. A child process made by fork()
 * starts a thread of its own at its first call.
 *
 * Resuming: while the transfers run, the call keeps a small state file destPath followed by
 * ".tessel-state" beside the part files, which counts only bytes already flushed to disk, and
 * beside it a journal (".tessel-state-journal") of the bytes written since, which counts only
 * until the machine restarts: a killed call costs the next one little to fetch again. A
 * call that is stopped or fails after some bytes arrived, or is killed, leaves the part files
 * and that state (one that ends before any byte arrived leaves neither); the next call
 * with the same url, destPath and segmentCount continues each segment from where it stopped
 * (its messages then include "Continuing: ... already here"), or starts over, saying so, when
 * the file on the server changed (other length, ETag or Last-Modified). A call that completes
 * removes the state file and leaves the part files for the caller to join. Part files without
 * a matching state are never overwritten: the call refuses them (QN_ERR_PART_EXISTS), and so
 * is a file of the state's name that the library did not write.
 *
 * One run at a time per download: while a call runs, it holds a lock file destPath followed
 * by ".tessel-state.lock" (flock, with the pid of its process). A second call for the same
 * destPath, from this process or another, is refused before any request with QN_ERR_LOCKED,
 * naming the pid, and changes nothing on disk.
 *
 * Metalink 4 documents (RFC 5854) and the source of each segment, added in version 1.1:
 * curl_qnReadMetalink lists the files a Metalink file describes. curl_qnGetHttpFileEx takes an
 * HttpFileRequestEx, which points at an ordinary HttpFileRequest (destPath, segmentCount,
 * callbacks and userData as above, the same part files, state and lock) and adds to it: a
 * Metalink file and the index of one of its files, which is then downloaded from every http and
 * https URL the Metalink gives it, by their priority (the first asked for the file's size as
 * the request's URL is, the others as mirrors that take over the pieces of one that fails),
 * with the Metalink's size, whole-file digest and piece hashes checked (a piece that fails its
 * hash is fetched again from another source; a file that cannot be made right ends with
 * QN_ERR_CHECKSUM); and a callback
 * told the source each segment's connection reads from, for Metalink downloads and plain URLs
 * alike. curl_qnStopHttpFileRequest stops such a call when handed its HttpFileRequest.
 */
#ifndef QNLIBCURL_H
#define QNLIBCURL_H

#include <stdint.h>

#if defined(QNLIBCURL_BUILDING)
#define QNLIBCURL_API __attribute__((visibility("default")))
#else
#define QNLIBCURL_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* 0xMMmmpp: major, minor, patch. */
#define QNLIBCURL_VERSION_NUM 0x010100

/* The largest segment count; every per-segment table of the library has this many entries. */
#define MAX_SEGMENTS 30

/* Error codes handed to HttpFileErrorProc. They only grow: a code keeps its meaning for good. */
#define QN_ERR_SIZE_UNKNOWN (-1)        /* the probe's response declared no length */
#define QN_ERR_SEGMENT_COUNT (-2)       /* segmentCount outside 1 to MAX_SEGMENTS */
#define QN_ERR_BUSY (-3)                /* (no longer reported: calls may run at once) */
#define QN_ERR_BAD_REQUEST (-4)         /* null request, url or destPath */
#define QN_ERR_PROTOCOL (-5)            /* the URL (or a redirect) is not http:// or https:// */
#define QN_ERR_PROBE_FAILED (-6)        /* the HEAD request failed (resolve, connect, stall, too slow, redirects) */
#define QN_ERR_PROBE_STATUS (-7)        /* the HEAD request was answered with status 400 or above */
#define QN_ERR_PART_CREATE (-8)         /* a part file could not be created */
#define QN_ERR_PART_WRITE (-9)          /* writing a part file failed (disk full, I/O error) */
#define QN_ERR_TRANSFER (-10)           /* a segment's transfer failed (refused, reset, timed out) */
#define QN_ERR_HTTP_STATUS (-11)        /* a segment got a status other than 206 (200: whole file) */
#define QN_ERR_RANGES_UNSUPPORTED (-12) /* the server ignored the byte range and sent the whole file */
#define QN_ERR_CONTENT_RANGE (-13)      /* a segment's Content-Range does not name the range asked for */
#define QN_ERR_LENGTH (-14)             /* a segment's body is shorter or longer than its range */
#define QN_ERR_DOWNLOAD_PROCESS (-15)   /* waiting for sockets or driving the transfers failed */
#define QN_ERR_INIT (-16)               /* libcurl could not create a handle or start a transfer */
#define QN_ERR_FILE_CHANGED (-17)       /* the file changed on the server during the download */
#define QN_ERR_PART_EXISTS (-18)        /* a file of a part file's name exists and is not this download's */
#define QN_ERR_STOPPED (-19)            /* curl_qnStopHttpFile(Request) stopped the download */
#define QN_ERR_LOCKED (-20)             /* another call or process is running the same download */
#define QN_ERR_BAD_REPLY (-21)          /* a reply broke HTTP: its length or its headers (or a segment's redirects) */
#define QN_ERR_CHECKSUM (-22)           /* the file is not the one described: its size or its digest differs */
#define QN_ERR_METALINK (-23)           /* a Metalink file unreadable or refused, or without that file */

/* Progress of one segment's transfer: user data, file size, bytes received in all segments,
 * the segment's expected bytes (0 while unknown), the segment's received bytes, its average
 * speed in bytes per second, its elapsed time in seconds, and its 0-based index. */
typedef void (*HttpFileProgressProc)(void *userData, double fileSize, double receivedAll,
                                     double segmentTotal, double segmentReceived,
                                     double segmentSpeed, double segmentTime,
                                     int32_t segmentIndex);

/* A progress message of the library ("1. ...", "2. ...", "3. ...", "END. ..."). */
typedef void (*HttpFileMessageProc)(void *userData, const char *text);

/* An error: a text in plain English and one of the QN_ERR_ codes above. */
typedef void (*HttpFileErrorProc)(void *userData, const char *text, int32_t code);

/* The request. The caller owns it and the texts it points to; both stay valid and unchanged
 * until the call returns. The library never writes into it. Reserved slots have no effect;
 * leave them zero. Null callbacks are skipped. */
typedef struct HttpFileRequest {
  const char *url;       /* http:// or https:// URL of the remote file */
  int32_t port;          /* TCP port; 0 keeps the URL's own port, any other value replaces it */
  const char *destPath;  /* part file i is destPath followed by i in decimal */
  int32_t reserved1[4];
  int32_t segmentCount;  /* 1 to MAX_SEGMENTS */
  int32_t reserved2[10];
  HttpFileProgressProc progressProc;
  HttpFileMessageProc messageProc;
  HttpFileErrorProc errorProc;
  void *userData;        /* handed back as the first argument of every callback */
} HttpFileRequest;

/* One file of a Metalink, as curl_qnReadMetalink lists it: user data, the file's 0-based index
 * in the document, its name (a relative path of plain components, never absolute and never with
 * "..": a front end reduces it to a file name of its own), its size in bytes (-1: not given), how
 * many http and https URLs it has, and the first of those by priority (null when it has none: no
 * URL this library can fetch it from). */
typedef void (*HttpMetalinkFileProc)(void *userData, int32_t fileIndex, const char *name,
                                     int64_t size, int32_t urlCount, const char *firstUrl);

/* The source one segment's connection reads from now: user data, the segment's 0-based index,
 * and the source as its host, with the port when that is not the scheme's own ("mirror.example",
 * "127.0.0.1:8080", "[::1]:8443"); never a user name or password. */
typedef void (*HttpFileSourceProc)(void *userData, int32_t segmentIndex, const char *source);

/* The request of curl_qnGetHttpFileEx. As with HttpFileRequest, the caller owns it and what it
 * points to until the call returns, and the library never writes into it. Later versions only
 * append fields; structSize tells the library which it was handed. Reserved slots: leave null. */
typedef struct HttpFileRequestEx {
  int32_t structSize;             /* sizeof(HttpFileRequestEx) as the caller was built with */
  const HttpFileRequest *request; /* the download; url and port unused with a Metalink */
  const char *metalinkPath;       /* a Metalink 4 file here; null: download request->url */
  int32_t metalinkFile;           /* with metalinkPath: the 0-based index of the file to download */
  HttpFileSourceProc sourceProc;  /* null: no source reports */
  void *reserved[8];
  /* Appended after the first version's fields (read only when structSize covers it): "Name:
   * value" lines sent with every request of the download (User-Agent and Referer replace the
   * library's own), ended by a null; null: none. Cookie and Authorization lines go only to the
   * URL's own scheme, host and port, never to where it redirects, nor to a Metalink's other
   * sources. */
  const char *const *headers;
  /* Appended after headers (read only when structSize covers it). Non-zero: a completed
   * download's state file (destPath followed by ".tessel-state") stays beside the part files,
   * and the caller removes it once it has joined them and the file has its name, so that a
   * crash in between leaves part files that the next call continues from, not parts no state
   * claims. */
  int32_t keepCompleteState;
  /* Appended after keepCompleteState (read only when structSize covers them). proxy: the proxy every request of the download goes through ("http://host:3128",
   * "socks5h://host:1080"); null or empty: libcurl's defaults (the proxy environment
   * variables). proxyUser and proxyPassword: what that proxy is told; null: nothing. user and
   * password: the login for the URL's own scheme, host and port, sent to nowhere else (not where
   * it redirects, nor to a Metalink's other sources); null: none, and a user and password in the
   * URL still apply. The library keeps none of them on disk. */
  const char *proxy;
  const char *proxyUser;
  const char *proxyPassword;
  const char *user;
  const char *password;
} HttpFileRequestEx;

/* Downloads the file the request names. Returns 1 once the transfer phase was entered (the
 * download may still have failed: errors come through errorProc), -1 when it stopped before:
 * a refused request (bad request, segment count, protocol, the same download running already),
 * a failed probe, a part file not created (or one of its names already taken), or
 * libcurl unable to set up a transfer; QN_ERR_STOPPED when curl_qnStopHttpFile or
 * curl_qnStopHttpFileRequest stopped it (the part files made so far
 * are kept; no error is reported for the stop itself).
 * Transient failures (a refused or reset connection, a stall, a body cut short, statuses 408,
 * 429, 500, 502, 503 and 504) are retried from the next missing byte after a back-off; each
 * retry is a message ("Segment 3: connection reset after 12.5 MiB; retrying in 2 s (try 2 of
 * 5)"), and only a failure that ends a segment is an error. A server without byte ranges or
 * without a length gets one connection, whose whole body goes to part file 0 (the other part
 * files stay empty); the file size of the progress reports is then -1 while unknown.
 * While the call runs, some callback is called at least every 100 ms (during the probe and
 * the waits between retries too, with the progress callback repeating its latest figures, or
 * a file size of -1 and nothing received before the first).
 * Only when it returns 1 without any error report did the download succeed; its last message
 * is then "END. Download succesfully finished !". */
QNLIBCURL_API int32_t curl_qnGetHttpFile(const HttpFileRequest *request);

/* Reads the Metalink 4 file at path and calls fileProc once for each file it describes, in
 * order, on the caller's thread, before it returns. Returns the number of files; -1 when the
 * document is refused (not readable, larger than 8 MiB, not well-formed Metalink 4, without any
 * file, or naming a file by an absolute path or one with ".."), which errorProc is told with
 * QN_ERR_METALINK (QN_ERR_BAD_REQUEST for a null path). The document is untrusted input: it is
 * read without any network access or document type. Null callbacks are skipped. */
QNLIBCURL_API int32_t curl_qnReadMetalink(const char *path, HttpMetalinkFileProc fileProc,
                                          HttpFileErrorProc errorProc, void *userData);

/* curl_qnGetHttpFile with the additions of HttpFileRequestEx, and the same results. Without a
 * Metalink it downloads request->url as curl_qnGetHttpFile does. With one, request->url and
 * request->port are not used; the Metalink file is read at the start of the call (one that is
 * refused, or has no file of that index or no http or https URL for it, is a QN_ERR_METALINK
 * and -1), and a source that serves another size or digest is dropped before any byte of it is
 * kept. A first source whose probe fails (no answer, or a status of 400 or above) gives its
 * place to the next before any file is made, saying so in a message ("Source URL left out
 * (why): URL is asked first"), and its errors are not reported; a call that continues a stopped
 * one asks first the source the resume state was written for. sourceProc is called on the
 * caller's thread, in order with the other callbacks, when a segment's connection starts on
 * another source than the one last told for that segment. A structSize smaller than this
 * version's record is a QN_ERR_BAD_REQUEST; a null record or request returns -1 unreported. */
QNLIBCURL_API int32_t curl_qnGetHttpFileEx(const HttpFileRequestEx *request);

/* Asks every running curl_qnGetHttpFile to stop; each returns QN_ERR_STOPPED within 100 ms.
 * Safe from any thread, from a callback and from a signal handler (one lock-free atomic
 * operation). No effect when no call runs: a later call is not stopped by it. */
QNLIBCURL_API void curl_qnStopHttpFile(void);

/* Asks the running curl_qnGetHttpFile that was handed this request (the same address) to stop;
 * it returns QN_ERR_STOPPED within 100 ms, and the other calls go on. Safe from any thread and
 * from a callback, not from a signal handler. No effect when no call of that request runs. */
QNLIBCURL_API void curl_qnStopHttpFileRequest(const HttpFileRequest *request);

/* Limits every download of the process together, the calls running now and those to come, to
 * bytesPerSecond; 0 or less: no limit (the start). Safe from any thread; applies within 100 ms. */
QNLIBCURL_API void curl_qnSetSharedSpeedLimit(int64_t bytesPerSecond);

#ifdef __cplusplus
}
#endif

#endif /* QNLIBCURL_H */
