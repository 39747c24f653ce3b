// The extension's rules for which downloads stay with the browser (settings.js), run by node:
//   node settings_test.js EXTENSION_DIR
"use strict";

const fs = require("fs");
const path = require("path");

globalThis.chrome = { storage: { local: {} } };
const TesselSettings = new Function(
  fs.readFileSync(path.join(process.argv[2], "settings.js"), "utf8") + "\nreturn TesselSettings;",
)();

const settings = {
  ...TesselSettings.defaults,
  leastKiB: 10,
  leftTypes: "pdf, .iso image/*",
  leftSites: "example.org *.intra.test",
};
const cases = [
  [{ url: "http://a.test/x.bin", size: 5000 }, "too small"],
  [{ url: "http://a.test/x.bin", size: 10240 }, ""],
  [{ url: "http://a.test/x.bin", size: -1 }, ""], // a size the browser does not know yet
  [{ url: "http://a.test/get?id=1", filename: "Report.PDF" }, "type left to the browser"],
  [{ url: "http://a.test/disk.iso" }, "type left to the browser"],
  [{ url: "http://a.test/x", mime: "image/png" }, "type left to the browser"],
  [{ url: "http://a.test/x", mime: "application/pdf" }, ""],
  [{ url: "http://dl.example.org/x" }, "site left to the browser"],
  [{ url: "http://example.org/x" }, "site left to the browser"],
  [{ url: "http://notexample.org/x" }, ""],
  [{ url: "http://x.intra.test/f" }, "site left to the browser"],
  [{ url: "http://a.test/f", finalUrl: "https://cdn.example.org/f" }, "site left to the browser"],
  [{ url: "ftp://a.test/x" }, "not http or https"],
  [{ url: "blob:http://a.test/1" }, "not http or https"],
  [{ url: "data:text/plain,hi" }, "not http or https"],
  [{ url: "not a url" }, "not a URL"],
];
let failures = 0;
for (const [download, expected] of cases) {
  const got = TesselSettings.leftToBrowser(settings, download);
  if (got !== expected) {
    console.log(`FAIL: ${JSON.stringify(download)}: "${got}", not "${expected}"`);
    ++failures;
  }
}
if (TesselSettings.leftToBrowser({ ...settings, enabled: false }, { url: "http://a.test/x" }) !== "turned off") {
  console.log("FAIL: the toolbar button's off leaves downloads to tessel");
  ++failures;
}
console.log(failures === 0 ? "PASS" : `${failures} failed`);
process.exit(failures === 0 ? 0 : 1);
