// The folder page's behaviour: local times, and, on a writable share,
// uploads (file input and drag and drop), new folder, rename and delete.
// Every request goes to this page's own origin with the credentials the
// browser already holds; names only ever reach the page as text.
"use strict";

(function () {
  const body = document.body;
  const folderHref = body.dataset.folder;
  const writable = body.dataset.writable === "true";
  const message = document.getElementById("message");
  body.classList.add("js");

  // Times in the browser's own locale and time zone.
  function localizeTimes() {
    for (const time of document.querySelectorAll("#entries time")) {
      const date = new Date(time.dateTime);
      if (isNaN(date)) continue;
      time.title = time.textContent;
      time.textContent = date.toLocaleString(undefined, {
        dateStyle: "medium",
        timeStyle: "short",
      });
    }
  }
  localizeTimes();

  if (!writable) return;

  const problems = {
    0: "the connection to the server was lost",
    400: "the server did not understand the request",
    401: "you are not logged in",
    403: "no permission",
    404: "it is no longer there",
    405: "that is not possible here",
    409: "the folder it belongs in is missing",
    412: "an item with that name already exists",
    413: "too large",
    415: "the server does not accept this",
    423: "it is locked by another program",
    429: "too many failed logins; wait a minute",
    500: "the server failed",
    502: "the server is not reachable",
    503: "the server is busy",
    507: "disk full",
  };
  function problem(status) {
    return problems[status] || "the server answered " + status;
  }

  function say(text, isError) {
    message.textContent = text;
    message.classList.toggle("error", Boolean(isError));
  }

  // One request; resolves with the status (0 when the connection failed).
  function send(method, url, headers) {
    return fetch(url, {
      method: method,
      headers: headers || {},
      credentials: "same-origin",
      cache: "no-store",
    }).then(
      (response) => response.status,
      () => 0
    );
  }

  // The listing as the server has it now, without reloading the page.
  let refreshing = null;
  function refresh() {
    if (refreshing) return refreshing;
    refreshing = fetch(location.href, { credentials: "same-origin", cache: "no-store" })
      .then((response) => {
        if (!response.ok) throw new Error(problem(response.status));
        return response.text();
      })
      .then((html) => {
        const fresh = new DOMParser().parseFromString(html, "text/html");
        const entries = fresh.getElementById("entries");
        if (entries) {
          document.getElementById("entries").replaceWith(document.adoptNode(entries));
          localizeTimes();
        }
      })
      .catch((error) => say("Could not refresh the listing: " + error.message, true))
      .finally(() => {
        refreshing = null;
      });
    return refreshing;
  }

  function validName(name) {
    return name && name !== "." && name !== ".." && !name.includes("/") && !name.includes("\0");
  }

  // ----- uploads -----
  const transfers = document.getElementById("transfers");
  const transferList = document.getElementById("transfer-list");
  const overall = document.getElementById("overall");
  const batch = { total: 0, loaded: new Map(), running: 0 };
  const waiting = [];
  const kParallelUploads = 3;

  function updateOverall() {
    let loaded = 0;
    for (const value of batch.loaded.values()) loaded += value;
    overall.max = Math.max(batch.total, 1);
    overall.value = Math.min(loaded, overall.max);
  }

  // One PUT of `file`; resolves with the status. `replace` drops the
  // condition that keeps an existing item.
  function put(file, url, row, replace) {
    return new Promise((resolve) => {
      const request = new XMLHttpRequest();
      request.open("PUT", url);
      if (!replace) request.setRequestHeader("If-None-Match", "*");
      request.upload.onprogress = (event) => {
        row.bar.max = Math.max(file.size, 1);
        row.bar.value = event.loaded;
        batch.loaded.set(row, event.loaded);
        updateOverall();
      };
      request.onload = () => resolve(request.status);
      request.onerror = () => resolve(0);
      request.onabort = () => resolve(0);
      request.send(file);
    });
  }

  async function upload(file, row) {
    const url = folderHref + encodeURIComponent(file.name);
    row.state.textContent = "Uploading…";
    let status = await put(file, url, row, false);
    if (status === 412) {
      if (confirm("“" + file.name + "” already exists here. Replace it?")) {
        row.state.textContent = "Replacing…";
        status = await put(file, url, row, true);
      } else {
        row.state.textContent = "Skipped: kept the existing file";
        batch.loaded.set(row, file.size);
        updateOverall();
        return;
      }
    }
    if (status >= 200 && status < 300) {
      row.bar.max = Math.max(file.size, 1);
      row.bar.value = row.bar.max;
      batch.loaded.set(row, file.size);
      row.state.textContent = "Done";
      refresh();
    } else {
      row.item.classList.add("failed");
      row.state.textContent = "Failed: " + problem(status);
      batch.loaded.set(row, file.size);
      say("“" + file.name + "” was not uploaded: " + problem(status), true);
    }
    updateOverall();
  }

  function next() {
    while (batch.running < kParallelUploads && waiting.length > 0) {
      const [file, row] = waiting.shift();
      batch.running++;
      upload(file, row).finally(() => {
        batch.running--;
        next();
      });
    }
  }

  function uploadFiles(files) {
    if (batch.running === 0 && waiting.length === 0) {
      batch.total = 0;
      batch.loaded.clear();
      transferList.replaceChildren();
    }
    for (const file of files) {
      if (!validName(file.name)) continue;
      const item = document.createElement("li");
      const name = document.createElement("span");
      name.className = "file-name";
      name.textContent = file.name;
      const bar = document.createElement("progress");
      bar.max = Math.max(file.size, 1);
      bar.value = 0;
      const state = document.createElement("span");
      state.className = "state";
      state.textContent = "Waiting…";
      item.append(name, bar, state);
      transferList.append(item);
      const row = { item: item, bar: bar, state: state };
      batch.total += file.size;
      batch.loaded.set(row, 0);
      waiting.push([file, row]);
    }
    transfers.hidden = false;
    updateOverall();
    next();
  }

  const input = document.getElementById("upload");
  input.addEventListener("change", () => {
    uploadFiles(Array.from(input.files));
    input.value = "";
  });

  // Files dropped anywhere on the page.
  let dragDepth = 0;
  function carriesFiles(event) {
    return event.dataTransfer && Array.from(event.dataTransfer.types).includes("Files");
  }
  document.addEventListener("dragenter", (event) => {
    if (!carriesFiles(event)) return;
    event.preventDefault();
    dragDepth++;
    body.classList.add("dropping");
  });
  document.addEventListener("dragover", (event) => {
    if (!carriesFiles(event)) return;
    event.preventDefault();
    event.dataTransfer.dropEffect = "copy";
  });
  document.addEventListener("dragleave", () => {
    dragDepth = Math.max(dragDepth - 1, 0);
    if (dragDepth === 0) body.classList.remove("dropping");
  });
  document.addEventListener("drop", (event) => {
    if (!carriesFiles(event)) return;
    event.preventDefault();
    dragDepth = 0;
    body.classList.remove("dropping");
    uploadFiles(Array.from(event.dataTransfer.files));
  });

  // ----- new folder, rename, delete -----
  document.getElementById("new-folder").addEventListener("click", async () => {
    const name = prompt("Name of the new folder:");
    if (name === null) return;
    if (!validName(name)) {
      say("A folder name cannot be empty, “.”, “..” or hold “/”.", true);
      return;
    }
    const status = await send("MKCOL", folderHref + encodeURIComponent(name) + "/");
    if (status >= 200 && status < 300) {
      say("Created “" + name + "”.");
      refresh();
    } else {
      say("Could not create “" + name + "”: " + problem(status === 405 ? 412 : status), true);
    }
  });

  // The item of a row: its link as the server wrote it (names that are not
  // UTF-8 keep their exact bytes) and its name as shown.
  function itemOf(row) {
    const link = row.querySelector("td.name a");
    const isFolder = row.classList.contains("folder");
    let name = link.textContent;
    if (isFolder) name = name.slice(0, -1);
    return { href: link.getAttribute("href"), name: name, isFolder: isFolder };
  }

  async function rename(item) {
    const name = prompt("New name for “" + item.name + "”:", item.name);
    if (name === null || name === item.name) return;
    if (!validName(name)) {
      say("A name cannot be empty, “.”, “..” or hold “/”.", true);
      return;
    }
    const destination =
      location.origin + folderHref + encodeURIComponent(name) + (item.isFolder ? "/" : "");
    const status = await send("MOVE", item.href, { Destination: destination, Overwrite: "F" });
    if (status >= 200 && status < 300) {
      say("Renamed “" + item.name + "” to “" + name + "”.");
      refresh();
    } else {
      say("Could not rename “" + item.name + "”: " + problem(status), true);
    }
  }

  async function remove(item) {
    const what = item.isFolder ? "the folder “" + item.name + "” and everything in it" : "“" + item.name + "”";
    if (!confirm("Delete " + what + "?")) return;
    const status = await send("DELETE", item.href);
    if (status >= 200 && status < 300) {
      say("Deleted “" + item.name + "”.");
      refresh();
    } else {
      say("Could not delete “" + item.name + "”: " + problem(status), true);
    }
  }

  document.addEventListener("click", (event) => {
    const button = event.target.closest("button[data-action]");
    if (!button) return;
    const row = button.closest("tr");
    if (!row) return;
    const item = itemOf(row);
    if (button.dataset.action === "rename") rename(item);
    if (button.dataset.action === "delete") remove(item);
  });
})();
