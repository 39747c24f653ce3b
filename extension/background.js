// Takes the browser's downloads over for the tessel window: the download's URLs, the name the
// browser chose, the page's cookies for the URL and the browser's User-Agent go to the native
// messaging host, which hands them to the window. Only once the window has taken a download is
// the browser's own cancelled and erased; when it declines or cannot be reached, the browser's
// download goes on untouched.
"use strict";

if (typeof TesselSettings === "undefined") importScripts("settings.js");

const api = tesselApi;
const HOST = "tessel_browser_host";
const MENU_LINK = "tessel-link";
const MENU_SELECTION = "tessel-selection";

function baseName(path) {
  return String(path || "").split(/[\\/]/).pop();
}

// The cookies the browser would send to url, as the host takes them.
async function cookiesFor(url, storeId) {
  const query = { url };
  if (storeId) query.storeId = storeId;
  try {
    const cookies = await api.cookies.getAll(query);
    return cookies.map((c) => ({ name: c.name, value: c.value }));
  } catch (e) {
    return [];
  }
}

// The window's answer: {ok: true} once it took the download, else {ok: false, error}. ask: the
// window shows the name and folder first.
async function handOver(download, storeId, ask) {
  const fetched = download.finalUrl || download.url;
  const message = {
    type: "download",
    url: download.url,
    finalUrl: download.finalUrl || "",
    referrer: download.referrer || "",
    filename: baseName(download.filename),
    userAgent: navigator.userAgent,
    cookies: await cookiesFor(fetched, storeId),
    fileSize: download.size > 0 ? download.size : -1,
    ask: !!ask,
  };
  try {
    const answer = await api.runtime.sendNativeMessage(HOST, message);
    return answer && typeof answer.ok === "boolean" ? answer : { ok: false, error: "no answer" };
  } catch (e) {
    return { ok: false, error: String(e && e.message ? e.message : e) };
  }
}

function ourOwn(item) {
  return item.byExtensionId && item.byExtensionId === api.runtime.id;
}

// The browser's download is the window's now: it goes, and so does its file if it is whole
// already (a small one can finish before the window answers).
async function dropBrowserDownload(id) {
  try {
    await api.downloads.cancel(id);
  } catch (e) {
    // already complete, or already gone
  }
  try {
    const [item] = await api.downloads.search({ id });
    if (item && item.state === "complete" && item.exists !== false) await api.downloads.removeFile(id);
  } catch (e) {
    // nothing of it on disk
  }
  try {
    await api.downloads.erase({ id });
  } catch (e) {
    // not in the list any more
  }
}

async function consider(item) {
  const download = {
    url: item.url,
    finalUrl: item.finalUrl && item.finalUrl !== item.url ? item.finalUrl : "",
    referrer: item.referrer,
    filename: item.filename,
    mime: item.mime,
    size: item.totalBytes > 0 ? item.totalBytes : item.fileSize,
  };
  if (ourOwn(item)) return false;
  const settings = await TesselSettings.load();
  if (TesselSettings.leftToBrowser(settings, download)) return false;
  const answer = await handOver(download, item.cookieStoreId, settings.ask);
  return answer.ok;
}

if (api.downloads.onDeterminingFilename) {
  // Chromium: the name is settled here, before the file takes its place; the download waits for
  // this listener, so declining leaves it as the browser would have had it.
  api.downloads.onDeterminingFilename.addListener((item, suggest) => {
    consider(item).then(
      (taken) => (taken ? dropBrowserDownload(item.id) : suggest()),
      () => suggest(),
    );
    return true;
  });
} else {
  // Firefox: told once the download has started; it runs on until the window has it.
  api.downloads.onCreated.addListener((item) => {
    consider(item).then((taken) => {
      if (taken) dropBrowserDownload(item.id);
    });
  });
}

// A link or a selection's links: nothing of the browser's to fall back on but a download of
// its own, which it starts when the window cannot take one.
async function handOverLink(url, pageUrl, storeId, mayAsk) {
  const settings = await TesselSettings.load();
  const answer = await handOver({ url, referrer: pageUrl || "" }, storeId, mayAsk && settings.ask);
  if (!answer.ok) {
    try {
      await api.downloads.download({ url });
    } catch (e) {
      // a URL the browser cannot download either
    }
  }
}

function linksInSelection() {
  const selection = window.getSelection();
  const found = new Set();
  for (let i = 0; i < selection.rangeCount; ++i) {
    const range = selection.getRangeAt(i);
    const root =
      range.commonAncestorContainer.nodeType === Node.ELEMENT_NODE
        ? range.commonAncestorContainer
        : range.commonAncestorContainer.parentElement;
    const anchors = root ? [root.closest("a[href]"), ...root.querySelectorAll("a[href]")] : [];
    for (const a of anchors) if (a && selection.containsNode(a, true)) found.add(a.href);
  }
  return [...found];
}

api.contextMenus.onClicked.addListener(async (info, tab) => {
  const storeId = tab && tab.cookieStoreId;
  if (info.menuItemId === MENU_LINK && info.linkUrl) {
    await handOverLink(info.linkUrl, info.pageUrl, storeId, true);
  } else if (info.menuItemId === MENU_SELECTION && tab) {
    let links = [];
    try {
      const [result] = await api.scripting.executeScript({
        target: { tabId: tab.id, frameIds: [info.frameId || 0] },
        func: linksInSelection,
      });
      links = (result && result.result) || [];
    } catch (e) {
      links = [];
    }
    // One box per link would be a flood: a selection's links start at once.
    for (const url of links)
      if (/^https?:/i.test(url)) await handOverLink(url, info.pageUrl, storeId, false);
  }
});

async function showState() {
  const { enabled } = await TesselSettings.load();
  await api.action.setBadgeText({ text: enabled ? "" : "off" });
  await api.action.setTitle({
    title: enabled
      ? "tessel: takes over downloads (click to turn off)"
      : "tessel: downloads stay with the browser (click to turn on)",
  });
}

api.action.onClicked.addListener(async () => {
  const { enabled } = await TesselSettings.load();
  await TesselSettings.save({ enabled: !enabled });
  await showState();
});

function makeMenus() {
  api.contextMenus.removeAll(() => {
    api.contextMenus.create({ id: MENU_LINK, title: "Download with tessel", contexts: ["link"] });
    api.contextMenus.create({
      id: MENU_SELECTION,
      title: "Download all links with tessel",
      contexts: ["selection"],
    });
  });
}

api.storage.onChanged.addListener((changes) => {
  if (changes.enabled) showState();
});
api.runtime.onInstalled.addListener(makeMenus);
api.runtime.onStartup.addListener(makeMenus);
showState();
// Whether the host answers: a first message, which also tells a waiting test that the
// listeners above are in place.
api.runtime.sendNativeMessage(HOST, { type: "ping" }).catch(() => {});
