export const Button = (label) => `<button>${label}</button>`;
