// Placeholder until the fake host lands.
