// Host cryptography placeholder: keeps the library non-empty until the first source lands.
