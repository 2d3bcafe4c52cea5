// HTTP layer of the tracker client (in progress).
