// Bounded string copies and closesocket.
