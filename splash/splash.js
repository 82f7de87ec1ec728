"use strict";

(() => {
  // Start-up errors that send the user to the download page end with this address; it must be
  // the shell's own download page address.
  const DOWNLOAD_PAGE = "https://tovan.app/download";

  const status = document.getElementById("status");
  const retry = document.getElementById("retry");
  const detail = document.getElementById("detail");

  // The address at the very end of an error becomes a link that shows the host name.
  function showStatus(text, isError) {
    if (!isError || !text.endsWith(DOWNLOAD_PAGE)) {
      status.textContent = text;
      return;
    }
    status.textContent = text.slice(0, text.length - DOWNLOAD_PAGE.length);
    const link = document.createElement("a");
    link.href = DOWNLOAD_PAGE;
    link.textContent = new URL(DOWNLOAD_PAGE).hostname;
    status.append(link, ".");
  }

  // The first paragraph is the status line; everything after the first blank line is detail.
  window.tovanStatus = (message, isError) => {
    const error = isError === true;
    const text = message ? String(message) : "";
    const split = text.indexOf("\n\n");
    showStatus(split < 0 ? text : text.slice(0, split), error);
    if (error) {
      status.className = "error";
    } else {
      status.removeAttribute("class");
    }
    detail.textContent = split < 0 ? "" : text.slice(split + 2);
    detail.hidden = split < 0;
    retry.hidden = !error;
  };

  // Every retry loads a new address (the time changes), so the shell sees a fresh load with
  // retry=1 even when this page was itself a retry.
  retry.addEventListener("click", () => {
    retry.hidden = true;
    status.removeAttribute("class");
    status.textContent = "Starting the Tovan Studio\u2026";
    window.location.assign("index.html?retry=1&t=" + Date.now());
  });
})();
