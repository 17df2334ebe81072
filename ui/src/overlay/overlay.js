// The in-game overlay card. Its content arrives with the overlay's own page work; until then the
// window shows the product mark only.
