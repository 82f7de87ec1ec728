"use strict";
window.fixtureStatus = (message) => {
  document.getElementById("status").textContent = String(message || "");
};
