// A module script: the browser runs it only when it is sent as JavaScript.
export function greeting(name) {
  return `Hello from a module, ${name}!`;
}
