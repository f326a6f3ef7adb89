// Linked with every library of the project taken whole (not only the objects a caller
// needs), so any global name two libraries both define stops the link. Running it also runs
// every library's static initialisers side by side in one process.
int main() { return 0; }
