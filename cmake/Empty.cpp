// Gives a folder that holds only headers something to compile.
