// The extension's settings, kept in storage.local, and the rules that leave a download to the
// browser. Shared by the background script and the settings page.
"use strict";

const tesselApi = globalThis.browser ?? globalThis.chrome;

const TesselSettings = {
  defaults: {
    enabled: true,  // the toolbar button's state: take downloads over at all
    leastKiB: 0,    // smaller downloads (of a known size) stay with the browser
    leftTypes: "",  // file name endings or MIME types, separated by commas or spaces
    leftSites: "",  // host names; their subdomains too
    ask: false,     // the window asks for the name and folder before it starts
  },

  async load() {
    const stored = await tesselApi.storage.local.get(Object.keys(this.defaults));
    return { ...this.defaults, ...stored };
  },

  async save(changes) {
    await tesselApi.storage.local.set(changes);
  },

  words(text) {
    return String(text || "")
      .toLowerCase()
      .split(/[\s,;]+/)
      .filter((w) => w.length > 0);
  },

  // Why the download stays with the browser, or "" when tessel takes it.
  leftToBrowser(settings, download) {
    if (!settings.enabled) return "turned off";
    let url;
    try {
      url = new URL(download.finalUrl || download.url);
    } catch (e) {
      return "not a URL";
    }
    if (url.protocol !== "http:" && url.protocol !== "https:") return "not http or https";
    if (download.size > 0 && download.size < settings.leastKiB * 1024) return "too small";
    const host = url.hostname.toLowerCase();
    for (const site of this.words(settings.leftSites)) {
      const bare = site.replace(/^\*?\./, "");
      if (host === bare || host.endsWith("." + bare)) return "site left to the browser";
    }
    const name = String(download.filename || url.pathname).toLowerCase();
    const mime = String(download.mime || "").toLowerCase();
    for (const type of this.words(settings.leftTypes)) {
      if (type.includes("/")) {
        if (mime === type || (type.endsWith("/*") && mime.startsWith(type.slice(0, -1))))
          return "type left to the browser";
      } else if (name.endsWith("." + type.replace(/^\*?\./, ""))) {
        return "type left to the browser";
      }
    }
    return "";
  },
};
