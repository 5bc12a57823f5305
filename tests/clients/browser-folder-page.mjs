// A person with Chromium on the folder page (driven by browser_folder_page.sh):
// logs in, browses, uploads, makes a folder, renames, deletes, looks at the
// page on a phone, and opens hostile files.
//   node browser-folder-page.mjs URL USER PASSWORD ROOT SCREENSHOTS UPLOADS
import fs from "node:fs";
import path from "node:path";
import puppeteer from "puppeteer-core";

const [url, user, password, root, screenshots, uploads] = process.argv.slice(2);
const hostileName = "<img src=x onerror=alert(1)>.txt";
let failures = 0;

function check(condition, what) {
  if (condition) {
    console.log("ok:", what);
  } else {
    failures++;
    console.log("FAILED:", what);
  }
}

const browser = await puppeteer.launch({
  executablePath: "/usr/bin/chromium",
  headless: true,
  // Chromium refuses its own sandbox as root.
  args: (process.getuid() === 0 ? ["--no-sandbox"] : []).concat(["--disable-dev-shm-usage"]),
});
const page = await browser.newPage();
try {
  await page.setViewport({ width: 1280, height: 800 });
  // The browser's own login: it answers the server's challenge and keeps the
  // credentials for every later request of the page.
  await page.authenticate({ username: user, password: password });

  // Dialogs the steps expect, answered in order; any other is a fault.
  const expected = [];
  const unexpected = [];
  page.on("dialog", async (dialog) => {
    const answer = expected.shift();
    if (!answer || answer.type !== dialog.type()) {
      unexpected.push(dialog.type() + ": " + dialog.message());
      await dialog.dismiss();
      return;
    }
    answer.seen = dialog.message();
    if (answer.accept) await dialog.accept(answer.text);
    else await dialog.dismiss();
  });
  const pageErrors = [];
  page.on("pageerror", (error) => pageErrors.push(String(error)));
  page.on("console", (message) => {
    // Refusals the steps provoke (412, 405) are logged as failed loads.
    if (message.type() === "error" && !message.text().startsWith("Failed to load resource"))
      pageErrors.push(message.text());
  });

  // Generous: the sanitizer build in a busy test run can be slow to answer,
  // and a wait only ends early when the page is right.
  const waitLimit = 60000;
  const rowNames = () =>
    page.$$eval("#entries td.name a", (links) => links.map((link) => link.textContent));
  const waitForRow = (name, present = true) =>
    page.waitForFunction(
      (name, present) =>
        Array.from(document.querySelectorAll("#entries td.name a")).some(
          (link) => link.textContent === name
        ) === present,
      { timeout: waitLimit },
      name,
      present
    );
  const clickRowButton = async (name, action) => {
    const rows = await page.$$("#entries tbody tr");
    for (const row of rows) {
      const text = await row.$eval("td.name a", (link) => link.textContent);
      if (text === name) return (await row.$(`button[data-action="${action}"]`)).click();
    }
    throw new Error("no row " + name);
  };

  // --- log in and see the listing
  const response = await page.goto(url + "/", { waitUntil: "load" });
  check(response.status() === 200, "the folder page answers 200 after the login");
  let names = await rowNames();
  check(names[0] === "docs/", "folders come first: " + names.join(" | "));
  check(names.includes("readme.txt") && names.includes(hostileName), "the files are listed");
  check((await page.$$("img")).length === 0, "a name that looks like markup stays text");
  const sizeTitle = await page.$eval(
    "#entries tr.file td.size[title]",
    (cell) => cell.title + " / " + cell.textContent
  );
  check(/bytes \/ /.test(sizeTitle), "sizes carry the exact bytes in a tooltip: " + sizeTitle);
  const timeText = await page.$eval("#entries time", (time) => time.textContent);
  check(!timeText.includes("UTC"), "times are shown in the browser's locale: " + timeText);

  // --- open a folder and come back
  await Promise.all([page.waitForNavigation(), page.click('#entries a[href="/docs/"]')]);
  check((await rowNames()).includes("inside.txt"), "the folder's own items are listed");
  const crumbs = await page.$$eval(".crumbs a", (links) => links.map((link) => link.textContent));
  check(crumbs.join("/") === "Home/docs", "the path is shown as links: " + crumbs.join("/"));
  await Promise.all([page.waitForNavigation(), page.click(".crumbs a[href='/']")]);
  check((await rowNames()).includes("readme.txt"), "the breadcrumb leads back to the top");

  // --- upload two files through the file input
  const input = await page.$("#upload");
  await input.uploadFile(path.join(uploads, "photo.bin"), path.join(uploads, "notes.txt"));
  await waitForRow("photo.bin");
  await waitForRow("notes.txt");
  await page.waitForFunction(
    () =>
      Array.from(document.querySelectorAll("#transfer-list .state")).every(
        (state) => state.textContent === "Done"
      ),
    { timeout: waitLimit }
  );
  for (const name of ["photo.bin", "notes.txt"]) {
    check(
      Buffer.compare(
        fs.readFileSync(path.join(root, name)),
        fs.readFileSync(path.join(uploads, name))
      ) === 0,
      "the uploaded bytes of " + name + " are on disk"
    );
  }
  const overall = await page.$eval("#overall", (bar) => [bar.value, bar.max]);
  check(overall[0] === overall[1], "the overall progress bar is full: " + overall.join("/"));

  // --- a file dropped anywhere on the page is uploaded at once
  await page.evaluate(() => {
    const files = new DataTransfer();
    files.items.add(new File(["dropped bytes"], "dropped.txt", { type: "text/plain" }));
    const target = document.querySelector("header");
    for (const type of ["dragenter", "dragover", "drop"])
      target.dispatchEvent(new DragEvent(type, { bubbles: true, cancelable: true, dataTransfer: files }));
  });
  await waitForRow("dropped.txt");
  check(
    fs.readFileSync(path.join(root, "dropped.txt"), "utf8") === "dropped bytes",
    "a dropped file is uploaded"
  );
  await page.waitForFunction(
    () =>
      Array.from(document.querySelectorAll("#transfer-list .state")).every(
        (state) => state.textContent === "Done"
      ),
    { timeout: waitLimit }
  );

  // --- an upload of a name that exists asks before replacing
  const replaceAnswer = { type: "confirm", accept: true };
  expected.push(replaceAnswer);
  await input.uploadFile(path.join(uploads, "again", "notes.txt"));
  await page.waitForFunction(
    () => document.querySelector("#transfer-list .state")?.textContent === "Done",
    { timeout: waitLimit }
  );
  check(/notes\.txt.*Replace/.test(replaceAnswer.seen || ""), "replacing asked first");
  check(
    fs.readFileSync(path.join(root, "notes.txt"), "utf8") ===
      fs.readFileSync(path.join(uploads, "again", "notes.txt"), "utf8"),
    "the replacement is on disk"
  );

  // --- a new folder
  expected.push({ type: "prompt", accept: true, text: "New Folder" });
  await page.click("#new-folder");
  await waitForRow("New Folder/");
  check(fs.statSync(path.join(root, "New Folder")).isDirectory(), "the new folder is on disk");

  // --- errors in words
  expected.push({ type: "prompt", accept: true, text: "docs" });
  await page.click("#new-folder");
  await page.waitForFunction(() => document.querySelector("#message.error"), { timeout: waitLimit });
  const error = await page.$eval("#message", (message) => message.textContent);
  check(/already exists/.test(error), "a refusal is told in words: " + error);

  // --- rename a file
  expected.push({ type: "prompt", accept: true, text: "renamed.txt" });
  await clickRowButton("to-rename.txt", "rename");
  await waitForRow("renamed.txt");
  await waitForRow("to-rename.txt", false);
  check(
    fs.readFileSync(path.join(root, "renamed.txt"), "utf8") === "rename me" &&
      !fs.existsSync(path.join(root, "to-rename.txt")),
    "the rename is on disk"
  );

  // --- delete one, after confirming
  const deleteAnswer = { type: "confirm", accept: true };
  expected.push(deleteAnswer);
  await clickRowButton("to-delete.txt", "delete");
  await waitForRow("to-delete.txt", false);
  check(/Delete/.test(deleteAnswer.seen || ""), "deleting asked first");
  check(!fs.existsSync(path.join(root, "to-delete.txt")), "the deleted file is gone from disk");

  await page.screenshot({ path: path.join(screenshots, "folder-page-desktop.png"), fullPage: true });

  // --- a phone: no sideways scrolling
  await page.setViewport({ width: 390, height: 844, isMobile: true, hasTouch: true });
  await page.reload({ waitUntil: "load" });
  const width = await page.evaluate(() => document.documentElement.scrollWidth);
  check(width <= 390, "at 390 px nothing scrolls sideways (scrollWidth " + width + ")");
  await page.screenshot({ path: path.join(screenshots, "folder-page-phone.png"), fullPage: true });
  await Promise.all([page.waitForNavigation(), page.click('#entries a[href="/docs/"]')]);
  const docsWidth = await page.evaluate(() => document.documentElement.scrollWidth);
  check(docsWidth <= 390, "a folder's page fits too (scrollWidth " + docsWidth + ")");
  await page.setViewport({ width: 1280, height: 800 });

  // ===== ZIP DOWNLOAD STEP =====
  // Runs once the server answers "?download=zip" with a ZIP archive; the
  // archive is saved for browser_folder_page.sh to check with Python's
  // zipfile and unzip -t.
  await page.goto(url + "/", { waitUntil: "load" });
  const zipHref = await page.$eval(".bar a[href$='?download=zip']", (link) => link.href);
  check(zipHref === url + "/?download=zip", "the page links to its folder's zip: " + zipHref);
  const zip = await page.evaluate(async (href) => {
    const reply = await fetch(href, { credentials: "same-origin" });
    const type = reply.headers.get("Content-Type") || "";
    if (!type.startsWith("application/zip")) return { type: type, status: reply.status };
    const bytes = new Uint8Array(await reply.arrayBuffer());
    let text = "";
    for (let at = 0; at < bytes.length; at += 0x8000)
      text += String.fromCharCode.apply(null, bytes.subarray(at, at + 0x8000));
    return { type: type, status: reply.status, base64: btoa(text) };
  }, zipHref);
  if (zip.base64) {
    fs.writeFileSync(path.join(uploads, "..", "folder.zip"), Buffer.from(zip.base64, "base64"));
    console.log("zip: saved for checking");
  } else {
    console.log("zip: SKIPPED, the server answers " + zip.status + " " + zip.type);
  }
  // ===== END OF ZIP DOWNLOAD STEP =====

  // --- no dialog of any page's own making, no script error
  check(unexpected.length === 0, "no dialog opened by itself: " + unexpected.join("; "));
  check(expected.length === 0, "every expected dialog came");
  check(pageErrors.length === 0, "the page reported no errors: " + pageErrors.join("; "));

  // --- without JavaScript: browsing and downloading still work, and no
  // control that needs the script is offered
  await page.setJavaScriptEnabled(false);
  await page.goto(url + "/", { waitUntil: "load" });
  const controls = await page.$$eval("button, label.button", (elements) =>
    elements.filter((element) => element.offsetParent !== null).map((e) => e.textContent)
  );
  check(controls.length === 0, "no script, no controls that need one: " + controls.join(", "));
  check(
    (await page.$eval("#entries time", (time) => time.textContent)).endsWith("UTC"),
    "no script, times in UTC"
  );
  await Promise.all([page.waitForNavigation(), page.click('#entries a[href="/docs/"]')]);
  check((await rowNames()).includes("inside.txt"), "no script, a folder opens");
  const download = await page.goto(url + "/docs/inside.txt");
  check((await download.text()) === "a file in a folder\n", "no script, a file downloads");
  await page.setJavaScriptEnabled(true);

  // --- a shared HTML file cannot act with the share's credentials
  await page.goto(url + "/evil.html", { waitUntil: "networkidle0" });
  check(fs.existsSync(path.join(root, "victim.txt")), "a shared page's script deleted nothing");
  console.log("the shared page's own title: " + (await page.title()));
} catch (error) {
  // What the person would see at the step that failed.
  failures++;
  console.log("FAILED:", error.message);
  const message = await page.$eval("#message", (m) => m.textContent).catch(() => "");
  console.log("the page says:", message);
  await page.screenshot({ path: path.join(screenshots, "folder-page-failure.png") }).catch(() => {});
} finally {
  await browser.close();
}
if (failures > 0) {
  console.log(failures + " checks failed");
  process.exit(1);
}
console.log("browser: every check passed");
