# colour chain (being written)
