/* A program of someone else's, built against an installed qnlibcurl: it links, loads the
 * library and gets its answer to a request without a URL. */
#include <qnlibcurl.h>
#include <stdio.h>

static int32_t reported = 0;

static void on_error(void *userData, const char *text, int32_t code) {
  (void)userData;
  (void)text;
  reported = code;
}

int main(void) {
  HttpFileRequest request = {0};
  request.destPath = "never-created";
  request.segmentCount = 1;
  request.errorProc = on_error;
  int32_t result = curl_qnGetHttpFile(&request);
  if (result != -1 || reported != QN_ERR_BAD_REQUEST) {
    fprintf(stderr, "consumer: result %d, error code %d; expected -1 and %d\n", (int)result,
            (int)reported, QN_ERR_BAD_REQUEST);
    return 1;
  }
#ifdef EXPECTED_VERSION_NUM
  if (QNLIBCURL_VERSION_NUM != EXPECTED_VERSION_NUM) {
    fprintf(stderr, "consumer: the header says version 0x%06x, the package 0x%06x\n",
            QNLIBCURL_VERSION_NUM, EXPECTED_VERSION_NUM);
    return 1;
  }
#endif
  puts("consumer: refused as expected");
  return 0;
}
