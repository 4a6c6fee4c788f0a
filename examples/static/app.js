// Asks the example's routes for their answers and shows them on the page.
'use strict';

async function show(id, address) {
  const element = document.getElementById(id);
  try {
    const response = await fetch(address);
    element.textContent = await response.text();
  } catch (error) {
    element.textContent = `failed: ${error.message}`;
  }
}

// One after the other: the server answers one connection at a time anyway.
show('time', '/api/time').then(() => show('greeting', '/hello/browser'));
