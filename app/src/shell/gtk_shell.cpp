// The GTK implementation of the window shell.
