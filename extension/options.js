"use strict";

const fields = ["enabled", "ask", "leastKiB", "leftTypes", "leftSites"];

async function show() {
  const settings = await TesselSettings.load();
  for (const name of fields) {
    const input = document.getElementById(name);
    if (input.type === "checkbox") input.checked = !!settings[name];
    else input.value = settings[name];
  }
}

document.getElementById("save").addEventListener("click", async () => {
  const changes = {};
  for (const name of fields) {
    const input = document.getElementById(name);
    if (input.type === "checkbox") changes[name] = input.checked;
    else if (input.type === "number") changes[name] = Math.max(0, Math.floor(Number(input.value) || 0));
    else changes[name] = input.value.trim();
  }
  await TesselSettings.save(changes);
  document.getElementById("saved").textContent = "Saved";
});

show();
